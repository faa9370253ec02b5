// The pieces of the project's self-contained HTML pages (the statistics
// page of wendrel-dump, the survey's page): one style, one small script
// that sorts tables, and writers for the head, the summary, figures,
// sortable tables and their cells. Everything from outside goes through
// htmlescape(), so a hostile name cannot put markup into a page.
#ifndef WENDREL_HTMLKIT_H
#define WENDREL_HTMLKIT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendrel {

// The style of every page, and the script that sorts a table.sortable by
// the column whose header is clicked (again: the other way), numbers by
// their data-value or text. Pages work without the script: the tables
// then stay in the order they were written.
extern const char kpagestyle[];
extern const char ksortscript[];

// Appends `s` escaped for HTML text and attribute values.
void htmltext(std::string* t, std::string_view s);

// Appends a site name for a table cell: escaped as htmltext() does, each
// dot-separated part (with its dot) in a <span> that the style keeps on
// one line, and a break allowed after each dot; so that a narrow column
// wraps a name between its parts and never inside one.
void htmlname(std::string* t, std::string_view name);

// "YYYY-MM-DD HH:MM:SS UTC".
std::string utctime(int64_t when);

// The page's opening up to <main>: the head (title "<heading> <subject>",
// the style followed by `extrastyle`), a header with the heading and the
// subject (set as a host name) and the line "Made <when> by <program>
// <version>".
void pagestart(std::string* t, const char* program, const char* heading, std::string_view subject, int64_t made,
               std::string_view extrastyle = "");

// The page's end: </main>, the sort script, </body></html>.
void pageend(std::string* t);

// A summary: a grid of labelled values. A value set as a host is escaped
// and shown in the names' type; other values are written as they are.
void summarystart(std::string* t);
void summaryitem(std::string* t, const char* what, const std::string& value, bool host);
void summaryend(std::string* t);

// A figure holding `svg` (checked plain SVG), or the sentence "No
// <what>: <why>." when there is none; of class `cls` when one is given.
void figure(std::string* t, const std::string& svg, const char* what, std::string_view why, const char* cls = nullptr);

// A sortable table's opening: its id and its columns, each a header text
// and "num" or "text". Rows follow; tableend() closes it and says `none`
// when there was no row.
void tablehead(std::string* t, const char* id, const std::vector<std::pair<std::string, std::string>>& cols);
void tableend(std::string* t, size_t rows, const char* none);

// Cells: a number; a name (htmlname(), in the names' type); a bar of
// `widthpct` percent with `label` beside it, sorted by `value`.
void numcell(std::string* t, int64_t v);
void namecell(std::string* t, std::string_view name);
void barcell(std::string* t, double value, double widthpct, const std::string& label);

}  // namespace wendrel

#endif
