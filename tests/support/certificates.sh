# Sourced by the Windows tests, and run by NginxServer for the https servers of the others: a
# certificate authority made for one test by the openssl program, and the certificates it
# issues, valid for two days. Nothing is read from the system's OpenSSL configuration, and
# nothing outside the test's folder trusts them.
#
#   make_authority FOLDER                    FOLDER/authority.pem and authority.key
#   issue_certificate FOLDER NAME PURPOSE    FOLDER/NAME.pem and NAME.key, signed by the authority;
#                                            PURPOSE: server (of 127.0.0.1), code_signing or
#                                            time_stamping

make_authority() { # folder
  mkdir -p "$1"
  cat >"$1/openssl.cnf" <<'EOF'
[req]
distinguished_name = names
prompt = no
[names]
CN = Varn tests
[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[code_signing]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[time_stamping]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
# What `openssl ts -reply` answers with.
[tsa]
default_tsa = time_stamp_authority
[time_stamp_authority]
# Relative to the folder, where the time-stamp server runs openssl.
serial = time-stamp.serial
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
EOF
  echo 01 >"$1/time-stamp.serial"
  openssl req -x509 -config "$1/openssl.cnf" -extensions authority -subj "/CN=Varn tests authority" \
    -days 2 -newkey rsa:2048 -nodes -keyout "$1/authority.key" -out "$1/authority.pem" 2>/dev/null
}

issue_certificate() { # folder name purpose
  openssl req -new -config "$1/openssl.cnf" -subj "/CN=Varn tests $2" -newkey rsa:2048 -nodes \
    -keyout "$1/$2.key" -out "$1/$2.csr" 2>/dev/null &&
    openssl x509 -req -in "$1/$2.csr" -CA "$1/authority.pem" -CAkey "$1/authority.key" \
      -set_serial "0x$(openssl rand -hex 8)" -days 2 -extfile "$1/openssl.cnf" -extensions "$3" \
      -out "$1/$2.pem" 2>/dev/null
}
