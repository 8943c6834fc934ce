#pragma once

// The files of takes this process has reserved and not yet written whole,
// process-wide: a take still recording, and a finished one whose write is
// queued or running. Until its file is whole a save leaves it where it is:
// it neither copies nor removes it, nor writes it again from the cache. A
// save first waits, for a while, for the takes its document names to be
// written.

#include "osr/format/document.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace osr::model {

enum class take_phase { recording, writing };

// Paths are compared in their lexically normal form. A path may be marked
// again with another phase.
void mark_take(const std::string& path, take_phase phase) noexcept;
// Its write ended, well or not, or the take was dropped: no longer in
// progress.
void take_settled(const std::string& path) noexcept;
std::optional<take_phase> take_in_progress(const std::string& path);

// How long a save waits for the takes its document names; one minute unless
// set. Process-wide, safe to change from any thread.
inline constexpr std::chrono::milliseconds default_take_write_wait{60'000};
std::chrono::milliseconds take_write_wait() noexcept;
void set_take_write_wait(std::chrono::milliseconds wait) noexcept;

// Waits until none of `paths` is being written, or until `wait` has passed;
// returns those still being written then.
std::vector<std::string> wait_for_take_writes(const std::vector<std::string>& paths,
                                              std::chrono::milliseconds wait);

// A take's name is reserved when it starts: an empty file made at `path`,
// refusing anything already there (a link too), and locked for as long as
// this process may still write the take there: until its file is whole, the
// take is dropped, or a save has written it elsewhere. A write that failed
// keeps the lock, since the document's next save writes the take into that
// empty file. A writer that dies leaves its empty file unlocked, which is how
// the sweep below tells it from a live one's, in this process or another.
enum class name_reservation { taken, exists, failed };
name_reservation reserve_take_name(const std::string& path, std::error_code& ec);
// Nothing in this process writes the take at `path` any more.
void release_take_name(const std::string& path) noexcept;

// Removes what killed writes of takes left in `folder`, which no later write
// clears (each take gets a name of its own): their temporary files, and the
// empty files that reserved their names, unless a live writer still holds one
// or one of `named` (the paths a document names) is that file. Returns how
// many files went. Best effort: a failure leaves the file.
std::size_t sweep_takes_folder(const std::filesystem::path& folder,
                               const std::vector<std::string>& named);

// Before a save to `path`: waits (take_write_wait()) for the takes
// `document` names, and sweeps the folders takes are written to
// ("recordings" beside `path`, and `temporary_folders`), keeping what the
// document names. Throws std::runtime_error naming a take still being
// written after the wait.
void settle_takes_for_save(const document_t& document, const std::string& path,
                           const std::vector<std::string>& temporary_folders);

} // namespace osr::model
