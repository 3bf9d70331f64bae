// Running chexflash.exe under wine: the wine prefix of one test run.  Programs
// run through runProcess (process.h), the board through startBoardsim
// (boardsim_process.h).
#pragma once

#include <string>
#include <vector>

#include "process.h"

// A fresh wine prefix for the whole run, with its own wineserver.
class WinePrefix {
  public:
    // Finds wine, makes a temporary prefix and initialises it.  On failure,
    // *why says what went wrong.
    bool create(std::string *why);
    // Stops the wineserver and removes the prefix.
    void destroy();

    // Makes COMn of the prefix the device `target` (a symlink in dosdevices).
    bool linkCom(int n, const std::string &target, std::string *why) const;
    // The command line that runs a Windows program.
    std::vector<std::string> command(const std::string &exe, const std::vector<std::string> &args) const;

    const std::string &dir() const { return dir_; }

  private:
    std::string dir_;
    std::string wine_;
    std::string wineserver_;
};

// Replaces every occurrence of `from` with `to`.
std::string replaceAll(std::string text, const std::string &from, const std::string &to);
