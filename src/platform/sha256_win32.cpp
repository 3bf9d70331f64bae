// SHA-256 from the system's BCrypt library.
#include <windows.h>
// after windows.h, which it needs
#include <bcrypt.h>

#include "sha256.h"

// Both handles start null, and the || skips creating the hash once opening the provider fails;
// sha256_end releases only the handles that are not null.
bool sha256_begin(sha256_state_t *s) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    s->failed = !BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
                !BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
    s->impl = hash;
    s->extra = alg;
    return !s->failed;
}

void sha256_add(sha256_state_t *s, const void *data, std::size_t len) {
    if (s->failed) return;
    // BCryptHashData takes a non-const PUCHAR and a ULONG length, hence the casts.
    s->failed =
        !BCRYPT_SUCCESS(BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(s->impl),
                                       static_cast<PUCHAR>(const_cast<void *>(data)), static_cast<ULONG>(len), 0));
}

bool sha256_end(sha256_state_t *s, uint8_t digest[32]) {
    const bool ok =
        !s->failed && BCRYPT_SUCCESS(BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(s->impl), digest, 32, 0));
    // The hash is destroyed before the provider it was created from is closed, and both are
    // released even when a step failed.
    if (s->impl != nullptr) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(s->impl));
    if (s->extra != nullptr) BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(s->extra), 0);
    s->impl = s->extra = nullptr;
    return ok;
}
