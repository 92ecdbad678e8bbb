#include "vellble/platform/device_id.hpp"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <fstream>
#include <string_view>

namespace vellble {

namespace {

// Makes the identifier specific to this library: the same machine gives other
// programs that hash its machine identifier a different value.
constexpr std::string_view kApplicationLabel = "vellble device identifier\n";

// The machine identifier without the surrounding white space, when it is one:
// 32 hexadecimal digits (systemd writes "uninitialized" during early boot).
std::optional<std::string> readMachineId(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string text;
    // A machine identifier is one short line; more than that is not one.
    text.resize(64);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n");
    std::string id = text.substr(first, last - first + 1);
    if (id.size() != 32) return std::nullopt;
    for (char& c : id) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return id;
}

std::optional<std::array<unsigned char, 32>> sha256(std::string_view label, std::string_view id) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) return std::nullopt;
    const bool ok = EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(context, label.data(), label.size()) == 1 &&
                    EVP_DigestUpdate(context, id.data(), id.size()) == 1 &&
                    EVP_DigestFinal_ex(context, digest.data(), &length) == 1 &&
                    length == digest.size();
    EVP_MD_CTX_free(context);
    if (!ok) return std::nullopt;
    return digest;
}

}  // namespace

std::optional<std::string> deviceUUID(const std::filesystem::path& machineIdPath) {
    const auto id = readMachineId(machineIdPath);
    if (!id) return std::nullopt;
    auto digest = sha256(kApplicationLabel, *id);
    if (!digest) return std::nullopt;

    // The first 16 bytes, marked as a version 5 UUID of the RFC 4122 variant.
    auto& bytes = *digest;
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x50);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);

    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace vellble
