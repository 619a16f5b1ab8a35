import sys

from pelorin_data.cli import main

sys.exit(main())
