// Built by a later change.
