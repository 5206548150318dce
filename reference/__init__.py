"""Plain-Python twin of the native module, used as the model in tests and benchmarks."""
