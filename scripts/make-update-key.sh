#!/usr/bin/env bash
# Makes an Ed25519 update-signing key pair: the secret key as PEM (keep it out
# of the repository) and the public key in minisign's two-line format, printed
# base64-encoded as the updater's `pubkey` setting wants it.
#   scripts/make-update-key.sh <folder for the secret key>
set -euo pipefail
dir=${1:?folder for the secret key}
mkdir -p "$dir"; chmod 700 "$dir"
openssl genpkey -algorithm ed25519 -out "$dir/update-secret.pem"
chmod 600 "$dir/update-secret.pem"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
openssl pkey -in "$dir/update-secret.pem" -pubout -outform DER | tail -c 32 > "$tmp/pk"
openssl rand 8 > "$tmp/id"
# minisign prints the key id as a little-endian 64-bit number in hex
id_hex=$(od -An -tx1 "$tmp/id" | tr -d ' \n' | fold -w2 | tac | tr -d '\n' | tr a-f A-F)
{ printf 'Ed'; cat "$tmp/id" "$tmp/pk"; } > "$tmp/line"
{
  printf 'untrusted comment: minisign public key %s\n' "$id_hex"
  base64 -w0 "$tmp/line"; printf '\n'
} > "$dir/update-public.minisign"
base64 -w0 "$dir/update-public.minisign"; echo
