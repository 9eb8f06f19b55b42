#include "commons/key_type.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace velmo {

namespace {

const char kOpenSshBegin[] = "-----BEGIN OPENSSH PRIVATE KEY-----";
const char kOpenSshEnd[] = "-----END OPENSSH PRIVATE KEY-----";
const char kOpenSshMagic[] = "openssh-key-v1";
// Key files are small; anything longer is no key of ours to read.
const std::size_t kLongestKeyFile = 1 << 20;

// Reads a length-prefixed string of OpenSSH's key format; false when cut.
bool readString(const std::string& data, std::size_t& at, std::string& value) {
    if (data.size() < at + 4) return false;
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(data[at])) << 24 |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[at + 1])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[at + 2])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[at + 3]));
    if (data.size() - at - 4 < n) return false;
    value = data.substr(at + 4, n);
    at += 4 + n;
    return true;
}

// The key type named by the public half of an OpenSSH key file.
std::string openSshKeyType(const std::string& text) {
    const std::string::size_type begin = text.find(kOpenSshBegin);
    const std::string::size_type end = text.find(kOpenSshEnd);
    if (begin == std::string::npos || end == std::string::npos || end < begin) return std::string();
    std::string base64;
    for (std::size_t i = begin + sizeof kOpenSshBegin - 1; i < end; ++i)
        if (text[i] != '\n' && text[i] != '\r' && text[i] != ' ') base64 += text[i];
    std::string data(base64.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&data[0]),
                                  reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
    if (n < 0) return std::string();
    data.resize(static_cast<std::size_t>(n));
    if (data.compare(0, sizeof kOpenSshMagic, std::string(kOpenSshMagic, sizeof kOpenSshMagic)) != 0)
        return std::string();
    std::size_t at = sizeof kOpenSshMagic;
    std::string cipher, kdf, options, publicKey, type;
    // The cipher, the key derivation and its options, the number of keys,
    // then the first public key, whose first string is its type.
    if (!readString(data, at, cipher) || !readString(data, at, kdf) || !readString(data, at, options)) return std::string();
    at += 4;
    std::size_t inKey = 0;
    if (!readString(data, at, publicKey) || !readString(publicKey, inKey, type)) return std::string();
    return type;
}

}  // namespace

bool isRsaKeyText(const std::string& text) {
    if (text.find(kOpenSshBegin) != std::string::npos) return openSshKeyType(text) == "ssh-rsa";
    if (text.find("-----BEGIN RSA PRIVATE KEY-----") != std::string::npos) return true;
    if (text.find("-----BEGIN PRIVATE KEY-----") == std::string::npos) return false;
    // PKCS#8 in clear: the library reads it without a passphrase.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    if (!bio) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")), EVP_PKEY_free);
    return key && EVP_PKEY_base_id(key.get()) == EVP_PKEY_RSA;
}

bool isRsaKeyFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < kLongestKeyFile)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return isRsaKeyText(text);
}

}  // namespace velmo
