"""Containers that refuse to take a new member, shared by the tests of inject_instructions."""


class Refusing(list):
    """A list that refuses a new member as a tuple does."""

    def __setitem__(self, key, value):
        raise TypeError(f"{type(self).__name__} takes no new member")


class Sealed(dict):
    """A dict that takes new keys (as deepcopy gives them) but refuses to replace a member."""

    def __setitem__(self, key, value):
        if key in self:
            raise TypeError("sealed")
        super().__setitem__(key, value)


class Failing(list):
    """A list whose item assignment fails with another error than TypeError."""

    def __setitem__(self, key, value):
        raise RuntimeError("store broke")
