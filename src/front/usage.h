// The banner and the usage summary.
#pragma once

// The banner values, in the order the banner line takes them.
extern const char program_name[];
extern const char program_title[];   // Shift-JIS
extern const char program_version[];
extern const char program_holder[];  // shown after "(C)"
extern const char program_date[];    // release date, yy/mm/dd

// The whole usage text as a format: the banner line holds its only five
// conversions, all %s.
extern const char usage_text[];

// Writes the banner and the usage text to standard output.
void show_usage();
