# (benchmark fragment, filled in by its owner)
