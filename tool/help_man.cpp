// Writes the man page qtool.1 from the help's sections, so that the page never says other
// than the tool's own help. The build runs it; the one argument is the page to write.
#include <cstdio>

#include "tool/help_internal.h"
#include "tool/version_internal.h"

namespace {

// Text as roff prints it literally: a backslash doubled, a hyphen as a minus sign (options
// must stay typeable when copied from the page), and a line's leading '.' or '\'' guarded.
void put_roff(FILE* page, const char* text) {
  if (text[0] == '.' || text[0] == '\'') fputs("\\&", page);
  for (const char* at = text; *at; ++at) {
    if (*at == '\\') {
      fputs("\\e", page);
    } else if (*at == '-') {
      fputs("\\-", page);
    } else {
      fputc(*at, page);
    }
  }
}

void put_section(FILE* page, const help_section& section) {
  fputs(".SH ", page);
  put_roff(page, section.man_title);
  fputc('\n', page);
  put_roff(page, section.title);
  fputs(".\n", page);
  for (size_t i = 0; i < section.count; ++i) {
    const help_row& row = section.rows[i];
    // The tag is one line: the option in bold, its operands in italics.
    fputs(".TP\n.BI \"", page);
    put_roff(page, row.name);
    fputs(row.operands[0] ? " \" \"" : "\" \"", page);
    put_roff(page, row.operands);
    fputs("\"\n", page);
    put_roff(page, row.text);
    fputs(".\n", page);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: qtool_man page.1\n");
    return 2;
  }
  FILE* page = fopen(argv[1], "w");
  if (!page) {
    perror(argv[1]);
    return 1;
  }
  fputs(".TH QTOOL 1 \"\" \"qtool ", page);  // no date: the same sources give the same page
  put_roff(page, tool_version());
  fputs("\" \"User Commands\"\n.nh\n.SH NAME\nqtool \\- ", page);
  put_roff(page, help_summary());
  fputs("\n.SH SYNOPSIS\n.B qtool\n[\\fIsettings\\fR] \\fIcommand operands\\fR ... "
        "[\\fIcommand operands\\fR ...] ...\n", page);
  size_t count = 0;
  const help_section* sections = help_sections(&count);
  fputs(".SH DESCRIPTION\nOptions are matched without regard to case.\n", page);
  for (size_t i = 0; i < count; ++i) put_section(page, sections[i]);
  fputs(".SH SEE ALSO\n", page);
  put_roff(page, help_readme_place());
  fputc('\n', page);
  bool written = !ferror(page);
  if (fclose(page) != 0 || !written) {
    perror(argv[1]);
    remove(argv[1]);
    return 1;
  }
  return 0;
}
