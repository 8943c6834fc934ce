#include "osr/model/editor/editor.hpp"

// Apart from the editor's reducer: the document fuzz target links these alone.

namespace osr::model {

editor::editor() = default;
editor::editor(const editor&) = default;
editor::editor(editor&&) noexcept = default;
editor& editor::operator=(const editor&) = default;
editor& editor::operator=(editor&&) noexcept = default;
editor::~editor() = default;
bool editor::operator==(const editor&) const = default;

} // namespace osr::model
