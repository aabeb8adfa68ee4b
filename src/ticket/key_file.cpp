#include "ticket/key_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

#include "ticket/ticket.hpp"

namespace relay::ticket {

namespace {

constexpr std::size_t LONGEST_KEY_FILE = 4096; // a key file is one short line

std::runtime_error system_error(const std::string& path) {
    return std::runtime_error(path + ": " + std::generic_category().message(errno));
}

// Closes the descriptor and wipes the buffer on every way out.
struct Guard {
    int fd;
    std::string* text;
    ~Guard() {
        if (fd >= 0) {
            ::close(fd);
        }
        if (text != nullptr) {
            OPENSSL_cleanse(text->data(), text->size());
        }
    }
};

} // namespace

std::vector<std::uint8_t> read_key_file(const std::string& path) {
    std::string text(LONGEST_KEY_FILE + 1, '\0');
    Guard guard{::open(path.c_str(), O_RDONLY | O_CLOEXEC), &text};
    if (guard.fd < 0) {
        throw system_error(path);
    }
    std::size_t size = 0;
    while (size < text.size()) {
        ssize_t got = ::read(guard.fd, text.data() + size, text.size() - size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw system_error(path);
        }
        if (got == 0) {
            break;
        }
        size += static_cast<std::size_t>(got);
    }
    auto key = parse_key(std::string_view(text.data(), size));
    if (!key) {
        throw std::runtime_error(path + ": not a key (the base64 of 32 bytes on one line, as "
                                        "new-key writes it)");
    }
    return *key;
}

namespace {

void write_all(int fd, const std::string& text, const std::string& path) {
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t put = ::write(fd, text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0) {
            throw system_error(path);
        }
        written += static_cast<std::size_t>(put);
    }
    if (::fsync(fd) != 0) {
        throw system_error(path);
    }
}

} // namespace

void replace_private_file(const std::string& path, const std::string& text) {
    std::string temporary = path + ".XXXXXX";
    Guard guard{::mkostemp(temporary.data(), O_CLOEXEC), nullptr}; // mode 0600
    if (guard.fd < 0) {
        throw system_error(path);
    }
    try {
        write_all(guard.fd, text, path);
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            throw system_error(path);
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

void write_new_key_file(const std::string& path) {
    std::vector<std::uint8_t> key(KEY_BYTES);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        throw std::runtime_error("no random bytes from OpenSSL");
    }
    std::string text = base64(key) + "\n";
    OPENSSL_cleanse(key.data(), key.size());
    Guard guard{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600), &text};
    if (guard.fd < 0) {
        throw system_error(path);
    }
    write_all(guard.fd, text, path);
}

} // namespace relay::ticket
