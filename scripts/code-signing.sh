# Sourced by the demo and the benchmarks: throwaway certificates made with the openssl
# command from the profiles in code-signing.cnf. The caller sets `pki`, a private
# directory for the keys (0600) and certificates.
code_signing_profiles="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/code-signing.cnf"

mint_root() {  # NAME SUBJECT: a self-signed root, pki/NAME.{key,pem}
  ( umask 077
    openssl req -config "$code_signing_profiles" -x509 -new -newkey ec \
      -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$pki/$1.key" -out "$pki/$1.pem" \
      -subj "$2" -days 3 -extensions root 2>/dev/null )
}
mint() {  # NAME SUBJECT ISSUER SECTION: pki/NAME.{key,pem} issued by pki/ISSUER
  ( umask 077
    openssl req -config "$code_signing_profiles" -new -newkey ec \
      -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$pki/$1.key" -out "$pki/$1.csr" \
      -subj "$2" 2>/dev/null
    openssl x509 -req -in "$pki/$1.csr" -CA "$pki/$3.pem" -CAkey "$pki/$3.key" \
      -set_serial "$RANDOM" -days 3 -extfile "$code_signing_profiles" -extensions "$4" \
      -out "$pki/$1.pem" 2>/dev/null )
}
