#include "osr/model/app/app_queries.hpp"

#include <algorithm>
#include <type_traits>

namespace osr::model {

namespace {

const document_data* find_document_data(const melvador_app& app, const std::string& path)
{
    return app.document_cache.documents.find(path);
}

// The entry holds nothing but the new document it was started with.
bool is_new_document(const snapshot& entry)
{
    constexpr std::size_t clear = 2;
    static_assert(
        std::is_same_v<std::variant_alternative_t<clear, recordable_action_variant>, clear_action>);
    return std::all_of(entry.actions.begin(), entry.actions.end(),
                       [](const stored_action& a) { return a.index() == clear; });
}

} // namespace

arrangement current_arrangement(const melvador_app& app)
{
    return current_arrangement(app.history);
}

editor current_editor(const melvador_app& app)
{
    return app.history.editor;
}

format::version current_file_format_version(const melvador_app& app)
{
    const auto* data = find_document_data(app, current_file_path(app.history));
    if (data) {
        if (const auto* doc = std::get_if<document_t>(data))
            return doc->version;
    }
    return latest_document_version();
}

document_t current_document(const melvador_app& app)
{
    return document_t{
        current_file_format_version(app), current_arrangement(app.history), app.history.editor, {}};
}

arrangement visible_arrangement(const melvador_app& app)
{
    return app.status.preview ? app.status.preview->first : current_arrangement(app.history);
}

editor visible_editor(const melvador_app& app)
{
    return app.status.preview ? app.status.preview->second : app.history.editor;
}

arrangement_meta visible_meta(const melvador_app& app)
{
    return app.status.preview ? app.status.preview->first.meta
                              : current_arrangement(app.history).meta;
}

bool is_dirty(const melvador_app& app)
{
    const auto& h = app.history;
    if (h.entries.empty())
        return false;
    const auto& entry = h.entries[h.position];
    const auto* data = find_document_data(app, entry.file_path);
    if (!data)
        // Undoing to the root is not enough: edits merged into the root, or
        // a history cleared after edits, leave content that no file holds.
        return entry.undo_index != h.position || !is_new_document(entry);
    if (const auto* saving = std::get_if<document_data_saving>(data))
        return !(entry.arrangement == saving->document.arrangement);
    if (const auto* doc = std::get_if<document_t>(data))
        return !(entry.arrangement == doc->arrangement);
    // The file does not hold the entry's state after a failed save.
    if (std::holds_alternative<document_data_save_error>(*data))
        return true;
    // A load of the path that runs or failed (the file deleted or spoilt
    // since) proves nothing saved: only what last loaded or saved well does.
    if (const auto* good = app.document_cache.last_good.find(entry.file_path))
        return !(entry.arrangement == good->arrangement);
    return true;
}

} // namespace osr::model
