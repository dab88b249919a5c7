import numpy as np
import pytest

import tolvane


@pytest.mark.parametrize("freq, bin_width", [(1000, 1000), (3, 333333), (2000000, 0)])
def test_published_block_through_the_reader_view(stream, freq, bin_width):
    with tolvane.Reader(stream) as r:
        p = r.params
        assert p["MaxChanNumber"] == 0  # no writer yet: the user area is zeros
        with tolvane.Writer(stream, freq=freq):
            got = {f: int(p[f]) for f in ("BinWidthUs", "UsedChanNumber", "MaxChanNumber",
                                          "AdRangeIndex", "CalChannel", "CalThreshold",
                                          "CalCode", "IntCode")}
            assert got == {"BinWidthUs": bin_width, "UsedChanNumber": 340, "MaxChanNumber": 340,
                           "AdRangeIndex": 1, "CalChannel": 0, "CalThreshold": 100,
                           "CalCode": 200, "IntCode": 255}
            assert p["ChBuffer"] == b"" and (p["Labels"] == b"").all()


def test_writer_changes_are_live_in_the_reader_and_in_the_file(stream):
    with tolvane.Writer(stream) as w, tolvane.Reader(stream) as r:
        seen = r.params
        with pytest.raises(ValueError):
            seen["BinWidthUs"] = 1
        w.params["UsedChanNumber"] = 16
        w.params["ChBuffer"] = b"adc0"
        tolvane.set_label(w.params, 339, "last")
        w.user_area[3200] = 7  # past the block, inside the user area
        assert seen["UsedChanNumber"] == 16 and seen["ChBuffer"] == b"adc0"
        assert tolvane.label(seen, 339) == "last" and r.user_area[3200] == 7
        with open(stream + ".#", "rb") as f:
            f.seek(128)
            page = f.read(3968)
        assert int.from_bytes(page[4:8], "little") == 16
        assert page[32:36] == b"adc0" and page[113 + 9 * 339:][:5] == b"last\0"
        assert np.frombuffer(page, np.uint8)[3200] == 7
