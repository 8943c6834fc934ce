/*
 * Raises the errors for unusable handles out of line from the templates.
 */
#include "osr/store/reader.hpp"

namespace osr::store::detail {

// Also reached from commit when a root is null.
void throw_uninitialized_reader()
{
    throw std::runtime_error{"Accessing uninitialized reader"};
}

void throw_uninitialized_writer()
{
    throw std::runtime_error{"Accessing uninitialized writer"};
}

} // namespace osr::store::detail
