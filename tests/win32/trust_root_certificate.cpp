// Makes the certificate authority in the PEM file named by its argument trusted by the current
// user, as Windows does it: the certificate goes into the user's "Root" system store, which the
// system's certificate chains (and so schannel's checks) are built against. Prints "trusted",
// or why not and exits with 1.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int failed(const char *what)
{
    std::printf("not trusted: %s failed, error 0x%08lx\n", what, GetLastError());
    return 1;
}

} // namespace

int wmain(int argc, wchar_t *argv[])
{
    if (argc != 2)
        return 2;
    std::ifstream file(argv[1], std::ios::binary);
    const std::string pem{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (pem.empty()) {
        std::printf("not trusted: cannot read %ls\n", argv[1]);
        return 1;
    }
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.data(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr))
        return failed("CryptStringToBinaryA");
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.data(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &size, nullptr, nullptr))
        return failed("CryptStringToBinaryA");

    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                                    L"ROOT");
    if (!root)
        return failed("CertOpenStore");
    const BOOL added = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(root, 0);
    if (!added)
        return failed("CertAddEncodedCertificateToStore");
    std::puts("trusted");
    return 0;
}
