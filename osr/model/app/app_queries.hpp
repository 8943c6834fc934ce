#pragma once

// Reading the editor's state: the current document (the history's), the
// visible one (the preview's while the status shows one) and whether the
// current document has unsaved changes. Results are copies that share
// structure with the state.

#include "osr/model/app/app_state.hpp"

namespace osr::model {

arrangement current_arrangement(const melvador_app& app);
editor current_editor(const melvador_app& app);

// The version of the cached document the current entry belongs to; the
// latest version for a document never loaded or saved.
format::version current_file_format_version(const melvador_app& app);

// What a save or an export writes: an empty saved-with text, filled by the writer.
document_t current_document(const melvador_app& app);

arrangement visible_arrangement(const melvador_app& app);
editor visible_editor(const melvador_app& app);
arrangement_meta visible_meta(const melvador_app& app);

// Only the arrangement counts; editor changes never make a document dirty. A
// document that was never saved is dirty once it holds anything a new
// document does not, a document whose last save failed stays dirty, and a
// document is clean only while it equals what its path last loaded or saved
// successfully: a failed load of it (the file deleted or spoilt) never makes
// it clean, nor does a restore whose file did not load.
bool is_dirty(const melvador_app& app);

} // namespace osr::model
