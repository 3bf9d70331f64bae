// SHA-256 from the system's OpenSSL library.
#include <openssl/evp.h>

#include "sha256.h"

// The failed flag is set here and later only ever turns true, so one failure at any step makes
// sha256_add skip its work and sha256_end return false.
bool sha256_begin(sha256_state_t *s) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    s->impl = ctx;
    s->extra = nullptr;
    s->failed = ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1;
    return !s->failed;
}

void sha256_add(sha256_state_t *s, const void *data, std::size_t len) {
    if (s->failed) return;
    s->failed = EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(s->impl), data, len) != 1;
}

bool sha256_end(sha256_state_t *s, uint8_t digest[32]) {
    auto *ctx = static_cast<EVP_MD_CTX *>(s->impl);
    unsigned int n = 0;
    // ok needs every step to have succeeded and exactly 32 bytes of digest to have come back.
    const bool ok = !s->failed && EVP_DigestFinal_ex(ctx, digest, &n) == 1 && n == 32;
    EVP_MD_CTX_free(ctx);
    s->impl = nullptr;
    return ok;
}
