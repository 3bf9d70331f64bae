// The line speed as an option gives it.
#pragma once

// The speed text gives, as atoi reads it but 0 when it does not fit an int.
int parseSpeed(const char *text);
