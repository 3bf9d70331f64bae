// The image of a session: read once, checked with chexflash's own parser,
// and copied into the output folder, where every run of the session reads
// it.  A change of the file the user named then changes nothing that the
// session flashes.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "gang.h"
#include "page_image.h"
#include "platform/sha256.h"

namespace fs = std::filesystem;

namespace {

// A whole image is some 460 kB of text; anything far larger is no image.
constexpr long long kMaxImageBytes = 16LL * 1024 * 1024;
const char kExtension[] = "C:020000021000EC";

long long stampOf(const char *path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return -1;
    const auto time = fs::last_write_time(path, ec);
    if (ec) return -1;
    return static_cast<long long>(size) * 1000003LL + time.time_since_epoch().count();
}

bool sha256Hex(const std::vector<char> &bytes, char hex[65]) {
    sha256_state_t sha;
    if (!sha256_begin(&sha)) return false;
    if (!bytes.empty()) sha256_add(&sha, bytes.data(), bytes.size());
    uint8_t digest[32];
    if (!sha256_end(&sha, digest)) return false;
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return true;
}

// Loads the copy into the page image as chexflash does, quietly: the faults
// are counted, not shown line by line.
chex_faults_t loadQuietly(std::FILE *stream) {
    static line_t line;
    chex_faults_t found = {};
    for (auto &page : allPageBuffer) initPageBuffer(&page);
    setParserNotes(false);
    while (std::fgets(linebuf, sizeof linebuf, stream) != nullptr) {
        chomp(linebuf);
        if (std::strcmp(linebuf, kExtension) == 0) {
            ext_address = 1;
            continue;
        }
        line.isValidRawCBytes = 0;
        line.badCDigits = 0;
        token_t tokens[kMaxLineTokens];
        const bool codeGiven = lineTokenizer(linebuf, tokens) == 3;
        const int result = parseLine(linebuf, &line);
        if (result == -5) continue;
        if (result < 0) {
            ++found.badLengths;  // counted once, whatever the cause
            continue;
        }
        if (line.isValidRawCBytes == 4 && line.badCDigits != 0) ++found.badPageCodes;
        if (codeGiven && line.isValidRawCBytes != 4) ++found.shortPageCodes;
        fillPageBuffer(&allPageBuffer[getPageIdx(line.addressB)], &line);
    }
    setParserNotes(true);
    return found;
}

bool isHex64(const char *s) {
    int n = 0;
    for (; s[n] != '\0'; ++n) {
        const char c = s[n];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return n == 64;
}

}  // namespace

bool gangImageLoad(gang_image_t *img, const char *path, const char *dir, const char *expectSha256, char *why,
                   int whySize) {
    const size_t n = static_cast<size_t>(whySize);
    *img = gang_image_t{};
    img->given = path;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        std::snprintf(why, n, "%s: a folder, not a chex image", path);
        return false;
    }
    std::FILE *in = std::fopen(path, "rb");
    if (in == nullptr) {
        std::snprintf(why, n, "%s: cannot be read", path);
        return false;
    }
    img->givenStamp = stampOf(path);
    std::vector<char> bytes;
    char chunk[64 * 1024];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0 &&
           static_cast<long long>(bytes.size()) <= kMaxImageBytes) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    const bool readError = std::ferror(in) != 0;
    std::fclose(in);
    if (readError) {
        std::snprintf(why, n, "%s: cannot be read", path);
        return false;
    }
    if (static_cast<long long>(bytes.size()) > kMaxImageBytes) {
        std::snprintf(why, n, "%s: larger than any chex image (over 16 MiB)", path);
        return false;
    }
    img->size = static_cast<long long>(bytes.size());
    if (!sha256Hex(bytes, img->sha256)) {
        std::snprintf(why, n, "%s: its SHA-256 cannot be worked out", path);
        return false;
    }
    if (expectSha256 != nullptr) {
        char expected[65];
        for (int i = 0; i < 65; ++i) {
            const char c = expectSha256[i];
            expected[i] = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
            if (c == '\0') break;
        }
        expected[64] = '\0';
        if (!isHex64(expectSha256) || std::strcmp(expected, img->sha256) != 0) {
            std::snprintf(why, n, "%s: its SHA-256 is %s, not the expected %s", path, img->sha256, expectSha256);
            return false;
        }
    }
    // The copy: every run reads the bytes that were checked, by a path that
    // no option scan can take for an option.
    // It is named by its hash: sessions that share a folder keep each its own.
    char name[32];
    std::snprintf(name, sizeof name, "image-%.12s.chex", img->sha256);
    const fs::path copy = fs::absolute(fs::path(dir) / name, ec);
    std::snprintf(img->copy, sizeof img->copy, "%s", copy.string().c_str());
    if (img->copy[0] == '-') std::snprintf(img->copy, sizeof img->copy, "./%s", copy.string().c_str());
    // A copy of an earlier session in the same folder is read-only, which
    // Windows will not remove.
    fs::permissions(img->copy, fs::perms::owner_write, fs::perm_options::add, ec);
    fs::remove(img->copy, ec);
    std::FILE *out = child_private_fopen(img->copy, "wb");
    const bool written =
        out != nullptr && (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size());
    if (out != nullptr && std::fclose(out) != 0) out = nullptr;
    if (!written || out == nullptr) {
        std::snprintf(why, n, "%s: the session's copy of the image cannot be written", img->copy);
        return false;
    }
    fs::permissions(img->copy, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace, ec);

    std::FILE *stream = std::fopen(img->copy, "r");
    if (stream == nullptr) {
        std::snprintf(why, n, "%s: the session's copy of the image cannot be read", img->copy);
        return false;
    }
    const chex_faults_t faults = loadQuietly(stream);
    std::fclose(stream);
    img->firmwarePages = presentPages(kFirmwarePages);
    img->bootloaderPages = presentPages(kPageCount) - img->firmwarePages;
    const int rejected = faults.badLengths;
    const int badCodes = faults.badPageCodes + faults.shortPageCodes;
    if (rejected > 0 || badCodes > 0) {
        std::snprintf(why, n, "%s: not a whole chex image: %d line(s) rejected, %d damaged page code(s)", path,
                      rejected, badCodes);
        return false;
    }
    if (img->firmwarePages == 0) {
        std::snprintf(why, n, "%s: holds no firmware page (pages 0 to 503): nothing to flash", path);
        return false;
    }
    return true;
}

bool gangImageChanged(const gang_image_t *img) { return stampOf(img->given) != img->givenStamp; }
