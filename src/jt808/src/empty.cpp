// Keeps the codec library non-empty while its areas are built up.
