"""The fake runtime's tools."""
