"""Numerical library for psychometrics and educational measurement.

The extension modules ``_core``, ``_regression_core``, ``_multilevel_core``, ``_bifactor_core``,
``_rotation_core``, ``_ata_core`` and ``_rating_range_core`` are one shared binary published
under seven names.
"""
