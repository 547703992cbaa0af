#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Makes the development key pairs of a data directory with openssl:
#   DIR/keys/corvane-official.pub  publisher RSA 3072 public key (SubjectPublicKeyInfo PEM)
#   DIR/keys/pb-host.pub           PB_HOST Ed25519 public key (SubjectPublicKeyInfo PEM)
#   PRIVATE/publisher.pem          publisher private key (PKCS#8 PEM, 0600)
#   PRIVATE/pb-host.pem            PB_HOST private key (PKCS#8 PEM, 0600)
#   PRIVATE/publisher.pub          the publisher's public half again
# PRIVATE is DIR/dev-keys unless given.
# Existing keys are kept, so running it again never invalidates signatures.
# usage: make-dev-keys.sh DIR [PRIVATE]
set -eu

[ $# -eq 1 ] || [ $# -eq 2 ] || { echo "usage: $0 DIR [PRIVATE]" >&2; exit 2; }
dir=$1
private=${2:-$dir/dev-keys}
command -v openssl >/dev/null 2>&1 || { echo "make-dev-keys: openssl not found" >&2; exit 1; }

mkdir -p "$dir/keys" "$private"
chmod 0755 "$dir/keys"
chmod 0700 "$private"

# Private keys are born unreadable to others.
umask 077
if [ ! -s "$private/publisher.pem" ]; then
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out "$private/publisher.pem" 2>/dev/null
fi
if [ ! -s "$private/pb-host.pem" ]; then
  openssl genpkey -algorithm ED25519 -out "$private/pb-host.pem"
fi
umask 022
openssl pkey -in "$private/publisher.pem" -pubout -out "$dir/keys/corvane-official.pub"
openssl pkey -in "$private/pb-host.pem" -pubout -out "$dir/keys/pb-host.pub"
# The PEM copy of the publisher's public half, for pb-sign resign --pubkey.
cp "$dir/keys/corvane-official.pub" "$private/publisher.pub"
chmod 0644 "$dir/keys/corvane-official.pub" "$dir/keys/pb-host.pub" "$private/publisher.pub"

echo "public keys (read by pb-router):"
echo "  $dir/keys/corvane-official.pub"
echo "  $dir/keys/pb-host.pub"
echo "private keys (keep them off the router):"
echo "  publisher: $private/publisher.pem  (pb-sign resign --key, public half $private/publisher.pub)"
echo "  PB_HOST:   $private/pb-host.pem  (pb-sign host-claim --key)"
