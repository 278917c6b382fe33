"""The fake runtime's session manager, as the bridge script uses it."""
