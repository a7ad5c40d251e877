// Placeholder of a folder library that has no sources yet.
