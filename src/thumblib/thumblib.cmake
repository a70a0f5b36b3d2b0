# (component fragment, filled in by its owner)
