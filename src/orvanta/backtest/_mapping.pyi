import numpy as np
import numpy.typing as npt

def map_readonly(fd: int, offset: int, length: int) -> npt.NDArray[np.uint8]: ...
