// Limits of the process that runs the core.
#pragma once

namespace tavo {

// Raises the soft limit of open files to the hard limit (at most 65,536): a
// transfer of many small files keeps a few hundred verified files open until
// one sync covers them all, and the default soft limit (often 1,024) would
// let a few such transfers at once run out. Best effort; call once at start.
void raise_open_file_limit();

}  // namespace tavo
