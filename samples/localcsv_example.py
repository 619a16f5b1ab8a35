"""The localcsv example ships in the package; this file runs that copy.

    python -m pelorin_data.samples.localcsv_example      (the same, from anywhere)

Its source: python/pelorin_data/samples/localcsv_example.py.
"""

from pelorin_data.samples.localcsv_example import main

if __name__ == "__main__":
    main()
