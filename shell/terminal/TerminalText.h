// Text as a terminal is to show it: the control and format characters of
// names made visible, so that no name can move the cursor, retitle the
// window, clear the screen or be drawn as another name, and widths counted in
// the columns a terminal gives them.
#pragma once

#include <string>

// Answers Text with every control character written as an escape: \t, \n, \r
// for those three, \xHH for the other C0 controls and DEL and for each byte
// of a name that is not UTF-8, \u00HH for the C1 controls, \uHHHH (\UHHHHHHHH
// beyond the first plane) for the invisible format characters, the
// bidirectional overrides and isolates among them. With
// KeepMessageBreaks, the line breaks that separate the parts of a message
// (the two after an ideographic space) stay as they are.
std::u16string EscapeForTerminal(const std::u16string& Text, int KeepMessageBreaks);

// Answers the columns Text takes on a terminal: 2 for each wide or
// full-width character, 0 for combining marks and zero-width characters, 1
// for every other character.
int DisplayWidth(const std::u16string& Text);

// Answers Text when it fits in Columns columns; else its end that fits with
// "..." in front (with KeepEnd) or its start that fits (without).
std::u16string FitToColumns(const std::u16string& Text, int Columns, int KeepEnd);

// Answers Path when it fits in Columns columns; else ".../" and the end of
// it after as few of its first folders as make it fit, whole folders left
// out; a last component too wide alone keeps the end of it that fits, behind
// "...". No character is split.
std::u16string FitPathToColumns(const std::u16string& Path, int Columns);
