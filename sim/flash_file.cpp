// The board's flash kept in a file between runs.
#include "flash_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board.h"

// The whole flash is erased first, so a short file leaves an erased tail. On failure, flash may
// hold a partly read image.
bool flashLoad(uint8_t *flash, const char *path, char *err, size_t errLen) {
    std::memset(flash, 0xFF, kBoardFlashSize);
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        std::snprintf(err, errLen, "%s: %s", path, std::strerror(errno));
        return false;
    }
    size_t n = std::fread(flash, 1, kBoardFlashSize, f);
    bool bad = std::ferror(f) != 0;
    // After a full read, one more byte means the file exceeds kBoardFlashSize.
    bool longer = std::fgetc(f) != EOF;
    std::fclose(f);
    if (bad || longer) {
        std::snprintf(err, errLen, "%s: %s", path, bad ? "read error" : "larger than 131072 bytes");
        return false;
    }
    (void)n;
    return true;
}

bool flashSave(const uint8_t *flash, const char *path, char *err, size_t errLen) {
    char tmp[1100];
    // The snprintf return value is the untruncated length, so a value of sizeof tmp or more means
    // ".part" did not fit.
    if (std::snprintf(tmp, sizeof tmp, "%s.part", path) >= static_cast<int>(sizeof tmp)) {
        std::snprintf(err, errLen, "%s: path too long", path);
        return false;
    }
    FILE *f = std::fopen(tmp, "wb");
    if (!f) {
        std::snprintf(err, errLen, "%s: %s", tmp, std::strerror(errno));
        return false;
    }
    bool ok = std::fwrite(flash, 1, kBoardFlashSize, f) == kBoardFlashSize;
    ok = (std::fclose(f) == 0) && ok;
    // The rename happens only after every byte has been written and the close succeeded; on any
    // failure the temporary file is removed and the old file at path is left as it was.
    if (!ok || std::rename(tmp, path) != 0) {
        std::snprintf(err, errLen, "%s: %s", path, ok ? std::strerror(errno) : "write error");
        std::remove(tmp);
        return false;
    }
    return true;
}
