"""Data files that travel beside the zentho module.

The build places this package next to the extension (build/python/zenthokit) with the dashboard's
built web front end in zenthokit/zenthoviz/dist, where DashboardGenerator.plot looks for it when
the working directory holds no zenthoviz/dist of its own.
"""
from pathlib import Path

FRONTEND = Path(__file__).resolve().parent / "zenthoviz" / "dist"
