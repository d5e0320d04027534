// Throw-away certificate authorities and server certificates, made in memory for tests that
// speak TLS over loopback: a client trusts the test CA (never the system roots) and the
// server presents a certificate it signed. Keys are P-256; certificates are valid from an
// hour ago for 30 days. Nothing here is fit for anything but tests. Thread-safe (pure).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelvor::testing {

struct TestCA {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
};

struct TestServerCert {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
};

// A self-signed CA certificate (basicConstraints CA:TRUE, keyCertSign) and its key.
base::Result<TestCA> NewTestCA(std::string_view common_name);

// A server certificate signed by ca for the given names: each is a DNS name or an IP address
// (IPv4 or IPv6), all put in subjectAltName; the first is also the subject's common name.
base::Result<TestServerCert> IssueServerCert(const TestCA& ca,
                                             const std::vector<std::string>& names);

// The usual set: a CA, a server certificate for "localhost", 127.0.0.1 and ::1 signed by it,
// and a second, unrelated CA for "unknown authority" tests.
struct TestCertificates {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string other_ca_cert_pem;
};
base::Result<TestCertificates> GenerateTestCertificates();

}  // namespace zelvor::testing
