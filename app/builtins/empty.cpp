// Keeps the application library non-empty while its first sources land.
