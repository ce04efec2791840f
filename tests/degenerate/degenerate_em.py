"""The patterns that only an EM fit's stop can show: a fit capped a few iterations short of where it
stops by itself, a start on the boundary of its box, trait correlations near 1, binary items that
differ in a few persons. The rows are in the family files; here the entries with no EM say why."""

import degenerate_table as table

EM_PATTERNS = ("capped below its own stop", "start at a boundary", "correlation near 1", "near-duplicate items")

EM_ENTRIES = (
    "_core.fit_mmle_2pl", "_core.fit_2pl", "_core.fit_grm", "_core.fit_gpcm", "_core.fit_nominal_model",
    "_core.fit_marginal", "_core.fit_mixed_items", "_core.fit_mixture", "_core.fit_nominal", "_core.fit_poly_unidim",
    "_core.fit_poly_fipc", "_core.fit_poly_lsirm", "_core.poly_dif", "_core.fit_testlet", "_core.fit_bifactor_grm",
    "_core.fit_bifactor_grm_fipc", "_core.fit_bifactor_grm_multigroup", "_core.fit_two_tier_grm", "_core.fit_rsm",
    "_core.fit_facets", "_core.fit_lltm", "_core.fit_cdm", "_core.fit_gdina", "_core.fit_ho_cdm", "_core.fit_ho_gdina",
    "_core.fit_seq_gdina", "_core.fit_seq_gdina_qr", "_core.fit_crm", "_core.fit_rt_lognormal",
    "_core.fit_speed_accuracy_covariance",
)

NO_EM = "no EM: the entry's estimate is not an EM stop"
NOT_APPLICABLE = {e: {p: NO_EM for p in EM_PATTERNS} for e in table.ENTRIES if e not in EM_ENTRIES}
CASES = []
