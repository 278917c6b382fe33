"""The terminal tool's approval hook: a guarded command runs only when the
installed callback approves it; without one it is denied."""

_approval_callback = None


def set_approval_callback(callback):
    global _approval_callback
    _approval_callback = callback


def request_approval(command, description):
    if _approval_callback is None:
        return "deny"
    return _approval_callback(command, description)
