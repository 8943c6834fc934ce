// Keeps the library non-empty when no layer is selected.
