// The event stream of --events PATH: the run told to the programs that
// follow it, one JSON object per line, each written and flushed when the run
// reaches it.  Nothing here prints on standard output.
#pragma once

#include <nlohmann/json.hpp>

// The stream's version, in every line.
constexpr int kEventsVersion = 1;

// Opens PATH for the stream; false, with the reason on standard error, when
// it cannot be.
bool eventsOpen(const char *path);
bool eventsOn();
// Writes one line: "v" and "event" first, then the fields (an object).
void eventWrite(const char *name, const nlohmann::ordered_json &fields);
// The same with the fields given as the text of JSON members
// ("\"page\":3,\"ok\":true"), for the events of every page.
void eventWriteMembers(const char *name, const char *members);
void eventsClose();
