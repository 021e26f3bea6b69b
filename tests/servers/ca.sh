#!/usr/bin/env bash
# Makes a test certificate authority and one server certificate it signs,
# for the loopback servers the tests start. The tests trust the authority the
# standard way (SSL_CERT_FILE=DIR/ca.pem); nothing turns verification off.
#   tests/servers/ca.sh DIR [NAME ...]
# DIR gets ca.pem, ca.key, server.pem, server.key. The server certificate
# names localhost, 127.0.0.1 and ::1, plus every further NAME (a DNS name,
# or an IP address when it parses as one); with CA_ONLY_NAMES=1 it names the
# NAMEs alone (a certificate for another host). An existing DIR/ca.pem is
# reused.
set -euo pipefail
dir=${1:?usage: ca.sh DIR [NAME ...]}
shift
mkdir -p "$dir"
cd "$dir"
umask 077
if [ ! -f ca.pem ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=orvelctl test authority" -keyout ca.key -out ca.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
fi
san=
[ "${CA_ONLY_NAMES:-}" = 1 ] || san="DNS:localhost,IP:127.0.0.1,IP:::1"
for name in "$@"; do
  if [[ $name =~ ^[0-9.]+$ || $name == *:* ]]; then name="IP:$name"; else name="DNS:$name"; fi
  san+=${san:+,}$name
done
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
  -extfile server.ext -out server.pem 2>/dev/null
rm -f server.csr server.ext
chmod 644 ca.pem server.pem
