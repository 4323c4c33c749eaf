// In-memory backend of the host for tests.
