Setting =
{
	{ value = 0, setting = "gridkeys" },
	{
		setting = "sound",
		value = 5
	}
}
-- end }
