// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a replay leaves out. A command's queries to the terminal (device
// attributes, cursor position, modes, colours, the clipboard) were answered
// by the browser that was watching when the command asked them; shown again
// to a browser that joins later they would be answered again, and the
// answer would reach the command as typed input, long after anyone asked.

#include <string>
#include <string_view>

namespace pb::term {

// OUTPUT without its complete query sequences, in their 7-bit (ESC [) and
// UTF-8 encoded 8-bit (U+009B) forms; everything else, a sequence the output
// ends inside included, stays as it is.
std::string withoutQueries(std::string_view output);

}  // namespace pb::term
