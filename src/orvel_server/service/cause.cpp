#include "orvel_server/service/cause.hpp"

namespace orvel_server::service {

namespace {
template <class... F>
struct Over : F... {
  using F::operator()...;
};
template <class... F>
Over(F...) -> Over<F...>;
}  // namespace

std::string Cause::words() const {
  return std::visit(Over{
                        [](const Requested&) -> std::string { return "stop requested"; },
                        [](const Signal& s) { return s.name; },
                        [](const Stopped&) -> std::string { return "the engine stopped"; },
                        [](const Failed& f) { return "the engine could not start: " + f.fault.message(); },
                        [](const Lost&) -> std::string { return "the registration is no longer ours"; },
                        [](const Busy&) -> std::string { return "the profile is open in another writer"; },
                    },
                    v);
}

int Cause::exit_code() const {
  if (std::holds_alternative<Failed>(v)) return 1;
  if (std::holds_alternative<Busy>(v)) return kExitBusy;
  return 0;
}

}  // namespace orvel_server::service
