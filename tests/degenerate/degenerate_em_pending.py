"""Pending: EM entries whose rows for the EM patterns are not written yet (one line each; a row written
removes its line)."""

NOT_APPLICABLE = {
    "_core.fit_cdm": {"capped below its own stop": "pending", "start at a boundary": "pending", "correlation near 1": "pending", "near-duplicate items": "pending"},
    "_core.fit_gdina": {"capped below its own stop": "pending", "start at a boundary": "pending", "correlation near 1": "pending", "near-duplicate items": "pending"},
    "_core.fit_ho_cdm": {"capped below its own stop": "pending", "start at a boundary": "pending", "correlation near 1": "pending", "near-duplicate items": "pending"},
    "_core.fit_ho_gdina": {"capped below its own stop": "pending", "start at a boundary": "pending", "correlation near 1": "pending", "near-duplicate items": "pending"},
    "_core.fit_seq_gdina": {"capped below its own stop": "pending", "start at a boundary": "pending", "correlation near 1": "pending", "near-duplicate items": "pending"},
    "_core.fit_seq_gdina_qr": {"capped below its own stop": "pending", "start at a boundary": "pending", "correlation near 1": "pending", "near-duplicate items": "pending"},
}
CASES = []
