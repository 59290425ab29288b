// Placeholder while the logging library is built up.
