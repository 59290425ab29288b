// Keeps the runtime library non-empty while its areas are built up.
