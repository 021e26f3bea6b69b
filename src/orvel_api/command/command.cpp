#include "orvel_api/command/command.hpp"

#include <array>

namespace orvel_api::command {

namespace {

template <class K>
constexpr size_t index_of = boost::mp11::mp_find<Command::Variant, K>::value;

// The kinds that are the person's own app's whatever their payload.
constexpr auto kAlwaysLocal = [] {
  std::array<bool, kind_count> a{};
  for (size_t i : {index_of<RunSendCheck>, index_of<BeginSendCheck>, index_of<ConfirmSendCheck>,
                   index_of<ConnectMorvane>, index_of<DisconnectMorvane>, index_of<MorvaneStatus>,
                   index_of<SetMorvaneModel>, index_of<AttachFile>, index_of<ExportMessages>,
                   index_of<ProviderFacts>, index_of<AdoptClientNow>, index_of<SaveAttachment>,
                   index_of<NetworkChanged>})
    a[i] = true;
  return a;
}();

}  // namespace

bool local_only(const Command& c) {
  if (kAlwaysLocal[c.v.index()]) return true;
  // With a password of its own the test may come from anywhere.
  if (auto* t = std::get_if<TestSmtp>(&c.v)) return !t->password.has_value();
  if (auto* p = std::get_if<PrepareImap>(&c.v)) return accounts::local_only(p->connection);
  if (auto* t = std::get_if<Test>(&c.v)) return accounts::local_only(t->value);
  if (auto* a = std::get_if<Add>(&c.v)) return accounts::local_only(a->value);
  return false;
}

}  // namespace orvel_api::command
