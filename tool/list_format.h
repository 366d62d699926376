// The forms of a packfile listing: the text table people read, and JSON or CSV for scripts.
#pragma once

#include <cstdio>

enum list_format_kind { LIST_FORMAT_TEXT, LIST_FORMAT_JSON, LIST_FORMAT_CSV };

// The form a -list_format operand names ("json", "csv", "text", any case); false for none.
bool list_format_from_name(const char* name, list_format_kind* out);

// With a machine form chosen, standard output must carry the listings alone: every other
// line of the run goes to standard error from now on. false (nothing changed) on failure.
bool list_format_divert_other_output();

// Where listings are written: standard output as the caller started it.
FILE* listing_stream();

// text as a JSON string with its quotes. Quotes, backslashes and control characters are
// escaped; a byte above 127 is written as \u00XX, so that the name's bytes come back
// exactly by encoding the string as Latin-1 whatever they held.
void write_json_string(FILE* out, const char* text);

// text as one CSV field (RFC 4180): quoted, with quotes doubled, when it holds a comma, a
// quote, a CR or an LF; bytes above 127 are written as they are.
void write_csv_field(FILE* out, const char* text);
