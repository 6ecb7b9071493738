// The text of paths, the same on every system: the folder part of a path, in
// the units of either kind of path text (UTF-16 above the platform layer,
// the system's bytes below it).
#pragma once

#include <cstddef>

// The length of the folder part of the first Length units of Path, the
// separator before the last component left out: Length itself when there
// is no separator (searched down to index 1), 1 for a name in the root.
template <class Text>
size_t FolderPartLength(const Text& Path, size_t Length, typename Text::value_type Separator)
{
    for (size_t At = Length; At-- > 1;)
        if (Path[At] == Separator) return At;
    if (Length > 1 && Path[0] == Separator) return 1;
    return Length;
}
