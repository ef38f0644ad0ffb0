// The safe reading of one large file on several threads, with exactly the
// bytes, counts and messages of the reading on one. The text is cut just
// after line ends into chunks; each chunk is read ahead, on a worker, from
// a fresh line start with the #define names known when it is taken, and
// its result is kept only if, once every chunk before it is written, the
// reading on one thread would indeed stand there: at a fresh line start,
// with those names, and the chunk met no #include. Any other chunk is read
// in order from the place the chunks before it left, and the chunks after
// a wrong guess are read in order for a while (longer after each), so that
// a file where the guess never holds costs what one thread costs.
#pragma once

#include "front/parallel_run.h"
#include "rewrite/safe_scanner.h"
#include "voke/rewrite.h"

namespace voke {

/// Whether the long-option modes read a large file safely on several
/// threads; off, the safe reading keeps to one.
inline constexpr bool kSafeOnThreads = true;

/// As `safe_rewrite_stream`, on the threads that `layout` gives; `names`
/// ends as it would on one thread, and `options.include` is called as on
/// one thread, in order, from one thread at a time. Runs on one thread when
/// the layout has no workers or a stage, no threads can be started, or only
/// the letter case changes (the bytes after a Ctrl-Z are then written too).
ScanResult safe_rewrite_parallel(const RewriteSetup& setup, const SafeOptions& options,
                                 DefineNames& names, ReadFn read, void* context,
                                 const ParallelLayout& layout, RunCounters& counters);

}  // namespace voke
