"""Placeholder package of the fake agent runtime: the install tests look for it."""

VERSION = "0.0.0-fake"
