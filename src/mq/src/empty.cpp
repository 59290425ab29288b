// Placeholder while the mq library is built up.
